// The toolkit's own command-line options (GTK's "--display", "--name", ...), told apart
// from the launcher's without starting the toolkit.
#pragma once

#include <vector>

// The arguments the toolkit leaves to the launcher (argv[0] first), in order, the same ones
// the toolkit would leave at its start; argv itself is not changed, the toolkit still gets
// it whole. Without the toolkit's option parser, or when it fails, every argument is the
// launcher's.
std::vector<const char *> launcher_arguments(int argc, char **argv);
