/* A stand-in for the HailoRT shim's profiler entry points, built in variants by the tests:
 * FAKE_VERSION (ABI version), FAKE_NO_DESTROY (a symbol missing), FAKE_CREATE_FAILS and
 * FAKE_COLLECT_FAILS (non-zero statuses). */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifndef FAKE_VERSION
/* The loader expects version 1; a build with 2 gives the mismatch error its test checks. */
#define FAKE_VERSION 1
#endif

/* 40 bytes on this layout: the explicit pad keeps duration_ms at an 8-byte boundary. A NULL name
   is reported by position. */
struct fake_context {
    const char* name;
    uint8_t a;
    uint8_t b;
    uint16_t index;
    uint8_t pad[4];
    double duration_ms;
    double extra;
    int64_t extra_i;
};

struct fake_result {
    double hw_latency_ms;
    uint64_t extra[3];
    uint8_t flags;
    uint8_t context_count;
    uint8_t pad[2];
    uint32_t entries;
    struct fake_context* contexts;
};

/* Sizes are pinned so a field change that shifts the layout fails to build. */
_Static_assert(sizeof(struct fake_context) == 40, "context entry layout");
_Static_assert(sizeof(struct fake_result) == 48, "result layout");

uint32_t hailo_profiler_version(void) { return FAKE_VERSION; }

int32_t hailo_profiler_create(const uint8_t* bytes, size_t len, uint32_t mode, void** handle) {
#ifdef FAKE_CREATE_FAILS
    (void)bytes, (void)len, (void)mode, (void)handle;
    return 7;
#else
    /* Status 9 for any other mode or for no model bytes, so a successful collect shows the loader
       passed mode 3 and the HEF bytes. */
    if (bytes == NULL || len == 0 || mode != 3) return 9;
    *handle = malloc(16);
    return 0;
#endif
}

int32_t hailo_profiler_collect(void* handle, uint32_t count, struct fake_result* out) {
    if (handle == NULL || count != 20) return 11;
    /* calloc leaves every field not set below at zero. */
    struct fake_context* c = calloc(3, sizeof *c);
    c[0].name = "context_a";
    c[0].index = 1;
    c[0].duration_ms = 1.5;
    c[1].name = NULL; /* unnamed: "context_1" */
    c[1].index = 2;
    c[1].duration_ms = 0.25;
    c[1].extra_i = -4;
    /* An invalid UTF-8 byte, which the converter replaces. */
    c[2].name = "bad\xff";
    c[2].index = 3;
    c[2].duration_ms = 0.5;
    out->hw_latency_ms = 2.5;
    out->context_count = 3;
    out->entries = 3;
    out->contexts = c;
#ifdef FAKE_COLLECT_FAILS
    return 5;
#else
    return 0;
#endif
}

void hailo_profiler_result_free(struct fake_result* result) {
    /* Only the array is freed; the names are string literals. */
    free(result->contexts);
    result->contexts = NULL;
}

#ifndef FAKE_NO_DESTROY
void hailo_profiler_destroy(void* handle) { free(handle); }
#endif
