/* A library that exports OrtGetApiBase but serves only C API versions up to 10, as an old ONNX
   Runtime would: the binding must refuse it. */
#include <stddef.h>
#include <stdint.h>

static const void* get_api(uint32_t version) { return version <= 10 ? (const void*)&get_api : NULL; }
static const char* get_version(void) { return "1.10.0"; }

struct api_base {
    const void* (*get_api)(uint32_t);
    const char* (*get_version)(void);
};
static const struct api_base base = {get_api, get_version};

const struct api_base* OrtGetApiBase(void) { return &base; }
