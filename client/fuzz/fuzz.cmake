# Bearer tokens come from the token file, the TOKEN variable and the service's renewals.
velmora_fuzz_target(token_claims
    SOURCES token_claims_fuzz.cpp ../src/token.cpp ../src/url.cpp ../src/error.cpp
    INCLUDES ../src
    DEPS curl)
# Service URLs come from the command line, the URL variable and server names.
velmora_fuzz_target(service_url
    SOURCES service_url_fuzz.cpp ../src/url.cpp ../src/error.cpp
    INCLUDES ../src
    DEPS curl)
# Reply records of the service, read by the one-pass reader (nlohmann-json is header-only here).
velmora_fuzz_target(client_records
    SOURCES records_fuzz.cpp ../src/api_datetime.cpp ../src/api_json_write.cpp ../src/api_parameter.cpp
        ../src/api_params.cpp ../src/api_read.cpp ../src/api_records.cpp ../src/api_samples.cpp ../src/ids.cpp
        ../src/rpc.cpp ../src/error.cpp
    INCLUDES ../src)
