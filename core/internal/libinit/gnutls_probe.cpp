// Loads GnuTLS and prints what gnutls_rnd answers before and after an
// explicit gnutls_global_init(), as "before=<code> init=<code> after=<code>"
// (0 is success; a library that was never initialised refuses).

#include <dlfcn.h>

#include <cstdio>

int main() {
  void* gnutls = ::dlopen("libgnutls.so.30", RTLD_NOW);
  if (gnutls == nullptr) {
    std::printf("load failed: %s\n", ::dlerror());
    return 1;
  }
  auto rnd = reinterpret_cast<int (*)(int, void*, size_t)>(::dlsym(gnutls, "gnutls_rnd"));
  auto init = reinterpret_cast<int (*)()>(::dlsym(gnutls, "gnutls_global_init"));
  if (rnd == nullptr || init == nullptr) {
    std::printf("functions missing\n");
    return 1;
  }
  unsigned char buffer[16];
  const int kNonce = 0;  // GNUTLS_RND_NONCE
  int before = rnd(kNonce, buffer, sizeof buffer);
  int initialised = init();
  int after = rnd(kNonce, buffer, sizeof buffer);
  std::printf("before=%d init=%d after=%d\n", before, initialised, after);
  return 0;
}
