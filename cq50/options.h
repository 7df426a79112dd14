// Command line: options in pairs ("-r" rate, "-w" width, "-h" height);
// unknown options are skipped with their value, a lone last word is ignored.
#pragma once

struct Options {
    int rate = 20;
    int width = -1;  // unset: the camera configuration refuses it
    int height = -1;
};

Options parseOptions(int argc, const char* const* argv);
