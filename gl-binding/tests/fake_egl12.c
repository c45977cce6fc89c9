/* A library offering only the EGL 1.0 to 1.2 entry points (bodies never run): the version check's fixture. */
#define F(name) void name(void) {}
F(eglChooseConfig) F(eglCopyBuffers) F(eglCreateContext) F(eglCreatePbufferSurface) F(eglCreatePixmapSurface)
F(eglCreateWindowSurface) F(eglDestroyContext) F(eglDestroySurface) F(eglGetConfigAttrib) F(eglGetConfigs)
F(eglGetCurrentDisplay) F(eglGetCurrentSurface) F(eglGetDisplay) F(eglGetError) F(eglGetProcAddress)
F(eglInitialize) F(eglMakeCurrent) F(eglQueryContext) F(eglQueryString) F(eglQuerySurface) F(eglSwapBuffers)
F(eglTerminate) F(eglWaitGL) F(eglWaitNative)
F(eglBindTexImage) F(eglReleaseTexImage) F(eglSurfaceAttrib) F(eglSwapInterval)
F(eglBindAPI) F(eglQueryAPI) F(eglCreatePbufferFromClientBuffer) F(eglReleaseThread) F(eglWaitClient)
