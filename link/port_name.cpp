/*
 * Upper-cases ASCII a-z in place, scanning up to the terminating NUL.
 */
#include "link/port_name.h"

void upper_case_in_place(char* text) {
    for (; *text != '\0'; ++text) {
        if (*text >= 'a' && *text <= 'z') {
            *text = static_cast<char>(*text - 'a' + 'A');
        }
    }
}
