/* A library that states a version and has nothing else. */
unsigned long OpenSSL_version_num(void) {
    return VERSION;
}
