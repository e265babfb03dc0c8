#include "main/page.h"

int main() { return velmora::IndexPage().empty() ? 1 : 0; }
