// null: the empty baseline of the memory experiments.  It allocates nothing
// of its own before it pauses, so its map is that of a process that did nothing.
#include "helpers.h"

int main() {
    return interlude();
}
