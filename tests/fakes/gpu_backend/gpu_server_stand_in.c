/* A server executable linked to the graphics back end stand-in, as a
   whisper-server built with a graphics back end is. It is only inspected. */
int ggml_backend_vk_reg(void);

int main(void) { return ggml_backend_vk_reg(); }
