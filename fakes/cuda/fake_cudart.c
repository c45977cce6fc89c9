/* A stand-in CUDA runtime with the 13 entry points the tensor library resolves. Built twice: in
 * full, and without cudaMemcpy (FAKE_CUDART_PARTIAL). FAKE_CUDART_FAIL=import, =map or =register
 * makes that call fail. The descriptors last passed in are kept for inspection, every
 * external-memory call is logged ("import;map;free;destroy;"), and an observer, when set, hears
 * each logged call as it happens. Like the driver, the fake owns an imported descriptor and closes
 * it when the external memory is destroyed. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static unsigned char g_handle_desc[104];
static unsigned char g_buffer_desc[88];
static char g_log[512];
static int g_imported_fd = -1;
static void (*g_observer)(const char*);

static void note(const char* what) {
    if (strlen(g_log) + strlen(what) + 2 < sizeof g_log) {
        strcat(g_log, what);
        strcat(g_log, ";");
    }
    if (g_observer != NULL) g_observer(what);
}

static int failing(const char* step) {
    const char* f = getenv("FAKE_CUDART_FAIL");
    return f != NULL && strcmp(f, step) == 0;
}

EXPORT int cudaGraphicsGLRegisterBuffer(void** resource, uint32_t buffer, unsigned flags) {
    (void)flags;
    *resource = (void*)(uintptr_t)(0x1000 + buffer);
    return failing("register") ? 999 : 0;
}
EXPORT int cudaGraphicsMapResources(int count, void** resources, void* stream) { (void)count, (void)resources, (void)stream; return 0; }
EXPORT int cudaGraphicsResourceGetMappedPointer(void** p, size_t* size, void* r) { (void)r; *p = 0; *size = 0; return 0; }
EXPORT int cudaGraphicsUnmapResources(int count, void** resources, void* stream) { (void)count, (void)resources, (void)stream; return 0; }
EXPORT int cudaGraphicsUnregisterResource(void* r) { (void)r; return 0; }
EXPORT int cudaImportExternalMemory(void** ext, const void* desc) {
    memcpy(g_handle_desc, desc, sizeof g_handle_desc);
    note("import");
    if (failing("import")) return 1;
    memcpy(&g_imported_fd, g_handle_desc + 8, sizeof g_imported_fd);
    *ext = (void*)0xE0E0;
    return 0;
}
EXPORT int cudaExternalMemoryGetMappedBuffer(void** dev, void* ext, const void* desc) {
    (void)ext;
    memcpy(g_buffer_desc, desc, sizeof g_buffer_desc);
    note("map");
    if (failing("map")) return 2;
    *dev = (void*)0xD0D0;
    return 0;
}
EXPORT int cudaDestroyExternalMemory(void* ext) {
    (void)ext;
    note("destroy");
    if (g_imported_fd >= 0) close(g_imported_fd);
    g_imported_fd = -1;
    return 0;
}
#ifndef FAKE_CUDART_PARTIAL
EXPORT int cudaMemcpy(void* dst, const void* src, size_t n, int kind) { (void)dst, (void)src, (void)n, (void)kind; return 0; }
#endif
EXPORT int cudaFree(void* p) { (void)p; note("free"); return 0; }
EXPORT int cudaStreamCreate(void** s) { *s = (void*)0x5; return 0; }
EXPORT int cudaStreamSynchronize(void* s) { return s == (void*)0x5 ? 0 : 400; }
EXPORT int cudaStreamDestroy(void* s) { (void)s; return 0; }

/* Inspection for the tests. */
EXPORT const unsigned char* fake_cudart_handle_desc(void) { return g_handle_desc; }
EXPORT const unsigned char* fake_cudart_buffer_desc(void) { return g_buffer_desc; }
EXPORT const char* fake_cudart_log(void) { return g_log; }
EXPORT void fake_cudart_reset(void) { g_log[0] = 0; }
EXPORT void fake_cudart_set_observer(void (*observer)(const char*)) { g_observer = observer; }
