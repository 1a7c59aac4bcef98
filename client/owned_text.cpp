// Owned texts: heap copies that one holder frees.
#include "client/owned_text.h"

#include <cstdlib>
#include <cstring>

char *dup_string(const char *text) {
    if (text == nullptr)
        return nullptr;
    // The +1 takes the terminator along, so for "ab" n is 3 and memcpy copies 'a', 'b' and '\0'.
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

// Setting *text to null makes a second call on the same pointer do nothing.
void free_string(char **text) {
    if (text != nullptr && *text != nullptr) {
        free(*text);
        *text = nullptr;
    }
}
