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
