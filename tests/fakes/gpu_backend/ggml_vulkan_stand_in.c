/* Stands in for a graphics back end library: only its name and one symbol
   matter, so that a server linked to it carries it as a needed library. */
int ggml_backend_vk_reg(void) { return 0; }
