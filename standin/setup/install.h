// The stand-in setup program's install capability: "-install DIR" extracts
// the product archives ("f_" members) of the launcher file named in
// setup.ini into DIR with the launcher's ZIP engine and records the product
// ("-product NAME") in $HOME/.qversionrc, section "Versions", as a
// "file://" URL. The tests and the demo use it to make an installation that
// a patch set can then find.
#ifndef QV_STANDIN_SETUP_INSTALL_H
#define QV_STANDIN_SETUP_INSTALL_H

// Looks at argv[1..argc-1] for "-install DIR" (and "-product NAME").
// Returns -1 when the arguments do not ask for an install; otherwise the
// install is done and its exit status returned (0 success, 1 failure, with
// a message on standard error).
int standin_install(int argc, char **argv);

#endif
