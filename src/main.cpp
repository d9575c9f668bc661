#include <cstdio>

int main() {
    std::fputs("qor: not yet assembled\n", stderr);
    return 1;
}
