// GnuTLS is loaded into the core without being used: Debian's libcurl needs
// librtmp, and librtmp needs GnuTLS, while our libcurl speaks only http and
// https, through OpenSSL. Loaded, GnuTLS initialises itself from a library
// constructor (its ASN.1 trees, crypto back-ends, system priorities, PKCS#11
// layer), which keeps about 0.7 MiB of an idle core resident for nothing.
//
// GnuTLS asks its constructor of this function first and skips the
// initialisation when the program's definition answers 1 (the hook that
// GNUTLS_SKIP_GLOBAL_INIT in <gnutls/gnutls.h> writes). Whoever does use
// GnuTLS calls gnutls_global_init() before its first call, as librtmp and
// libldap do, so nothing that needs it goes without. The program must export
// the function for GnuTLS to find it: CMakeLists.txt adds that to the link.

extern "C" int _gnutls_global_init_skip(void) { return 1; }
