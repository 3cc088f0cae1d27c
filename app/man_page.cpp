// varnel_man: prints the man page varnel.1 made from the table of options
// of --help (CommandLine.h, ManPage), for the build to write and compare
// with the copy kept in the tree.
#include "app/CommandLine.h"

#include <cstdio>

int main()
{
    const QByteArray page = ManPage().toUtf8();
    return std::fwrite(page.constData(), 1, size_t(page.size()), stdout) == size_t(page.size()) && std::fflush(stdout) == 0
               ? 0
               : 1;
}
