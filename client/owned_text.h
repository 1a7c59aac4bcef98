// Owned texts: heap copies that one holder frees, the runtime's counterpart of fixed_text.
#pragma once

// Heap copy of a text (null for null); release it with free_string.
char *dup_string(const char *text);
// Frees *text and sets it to null; does nothing for a null address or pointer.
void free_string(char **text);
