/* A stand-in for NVIDIA's nvjpeg with the six entry points the codec uses, for tests. It decodes with
 * libturbojpeg (tjDecompress2, RGB, accurate DCT) into channel 0 at pitch 0, which must be a host
 * address (a unified-memory board's device pointers are). Knobs, read on every call:
 *   VELMORA_FAKE_NVJPEG_STATUS_<ENTRY>  a status to answer instead (ENTRY: CREATE_EX, STATE_CREATE,
 *                                       GET_IMAGE_INFO, DECODE);
 *   VELMORA_FAKE_NVJPEG_DIMS            "WxH" reported by nvjpegGetImageInfo instead of the header's.
 * Built without nvjpegJpegStateDestroy when FAKE_NVJPEG_NO_STATE_DESTROY is defined. */

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <turbojpeg.h>

#define EXPORT __attribute__((visibility("default")))

static int knob_status(const char* entry) {
    char name[96];
    snprintf(name, sizeof name, "VELMORA_FAKE_NVJPEG_STATUS_%s", entry);
    const char* v = getenv(name);
    return v ? atoi(v) : 0;
}

typedef struct {
    unsigned char* channel[4];
    size_t pitch[4];
} FakeImage;

static int handle_token;
static int state_token;

EXPORT int nvjpegCreateEx(int backend, void* dev_alloc, void* pinned_alloc, unsigned flags, void** handle) {
    (void)backend, (void)dev_alloc, (void)pinned_alloc, (void)flags;
    const int s = knob_status("CREATE_EX");
    if (s == 0) *handle = &handle_token;
    return s;
}

EXPORT int nvjpegJpegStateCreate(void* handle, void** state) {
    (void)handle;
    const int s = knob_status("STATE_CREATE");
    if (s == 0) *state = &state_token;
    return s;
}

EXPORT int nvjpegGetImageInfo(void* handle, const unsigned char* data, size_t length, int* components,
                              int* subsampling, int* widths, int* heights) {
    (void)handle;
    const int s = knob_status("GET_IMAGE_INFO");
    if (s != 0) return s;
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    const int rc = tjDecompressHeader3(tj, data, (unsigned long)length, &w, &h, &sub, &cs);
    tjDestroy(tj);
    if (rc != 0) return 2; /* NVJPEG_STATUS_INVALID_PARAMETER */
    const char* dims = getenv("VELMORA_FAKE_NVJPEG_DIMS");
    if (dims) sscanf(dims, "%dx%d", &w, &h);
    *components = sub == TJSAMP_GRAY ? 1 : 3;
    *subsampling = sub;
    widths[0] = w;
    heights[0] = h;
    return 0;
}

EXPORT int nvjpegDecode(void* handle, void* state, const unsigned char* data, size_t length,
                        int output_format, FakeImage* destination, void* stream) {
    (void)handle, (void)state, (void)stream;
    const int s = knob_status("DECODE");
    if (s != 0) return s;
    if (output_format != 5 || !destination || !destination->channel[0]) return 2;
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    int rc = tjDecompressHeader3(tj, data, (unsigned long)length, &w, &h, &sub, &cs);
    if (rc == 0) {
        rc = tjDecompress2(tj, data, (unsigned long)length, destination->channel[0], w,
                           (int)destination->pitch[0], h, TJPF_RGB, TJFLAG_ACCURATEDCT);
    }
    tjDestroy(tj);
    return rc == 0 ? 0 : 6; /* NVJPEG_STATUS_EXECUTION_FAILED */
}

EXPORT int nvjpegDestroy(void* handle) {
    (void)handle;
    return 0;
}

#ifndef FAKE_NVJPEG_NO_STATE_DESTROY
EXPORT int nvjpegJpegStateDestroy(void* state) {
    (void)state;
    return 0;
}
#endif
