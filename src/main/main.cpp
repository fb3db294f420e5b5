#include <cstdio>

int main() {
    std::fputs("ostrel-store: this build does not serve yet.\n", stderr);
    return 1;
}
