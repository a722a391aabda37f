#include <iostream>

// The server itself comes next; until then the program only identifies itself.
int main()
{
    std::cout << "zandor 0.1.0\n";
    return 0;
}
