// quillmark-cli: firmware downloads into a LIN target from a terminal.
#include "cli/Cli.h"

int main(int argc, char** argv) {
    return quill::cli::Main(argc, argv);
}
