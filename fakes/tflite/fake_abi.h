/* The private contract between the stand-in TFLite library and the stand-in delegates: a delegate
 * object the stand-in interpreter recognises by its magic word, and a trace file shared by every
 * stand-in (FAKE_TFLITE_TRACE names it) where each records what it was asked to do, in order. */
#ifndef VELMORA_FAKE_TFLITE_ABI_H
#define VELMORA_FAKE_TFLITE_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_DELEGATE_MAGIC 0x4C444B46u

enum { FAKE_DELEGATE_XNNPACK = 1, FAKE_DELEGATE_PLUGIN = 2 };

struct FakeDelegate {
    uint32_t magic;
    uint32_t kind;
    const char* name;
    /* Interpreters currently built with this delegate (kept by the stand-in interpreter). */
    int attached;
    /* 1 when the delegate runs the custom operator of that name. */
    int (*claims_custom)(struct FakeDelegate* self, const char* custom_code);
    /* Runs a claimed custom operator: copies what it computes into `out`. Returns a C status. */
    int (*run_custom)(struct FakeDelegate* self, const char* custom_code, const void* in, size_t in_len, void* out,
                      size_t out_len);
    /* Called before the operators run, with input 0; a delegate with a bound DMA-BUF fills it. */
    void (*before_invoke)(struct FakeDelegate* self, void* input0, size_t len);
    void* user;
};

/* Appends one line to the trace file named by FAKE_TFLITE_TRACE, if set. */
void fake_trace(const char* line);

#ifdef __cplusplus
}
#endif

#endif
