// Flags.h -- tavrin-exporter's command line.
//
// Every flag is declared once (DeclareFlags in Flags.cpp, with CLI11): its
// name, the name of its value, its help, its default and the check that
// reads its value into Options. --help is written from those declarations,
// and a test holds the man page to the same list, so a flag cannot be added
// to one and forgotten in another. --flag=value and --flag value both work.

#ifndef TAVRIN_EXPORTER_FLAGS_H
#define TAVRIN_EXPORTER_FLAGS_H

#include <string>

#include "Server.h"

namespace tavrin {

// Reads the command line into options. Returns -1 when the exporter is to
// run; otherwise the status to exit with: 0 after --help or --version (the
// text on standard output), 2 after one line on standard error that names
// the flag that is wrong (an unknown flag, a missing or bad value, flags
// that do not go together), followed by the help.
int ParseFlags(int argc, const char* const* argv, Options* options);

// What --help prints.
std::string HelpText();

}  // namespace tavrin

#endif
