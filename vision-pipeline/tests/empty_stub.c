/* An empty shared library standing in, by file name, for a CUDA runtime library the CUDA
   execution provider needs: enough for the pre-flight's load probe. */
int velmora_cuda_stub_marker;
