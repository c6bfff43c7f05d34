/* The C host test's own libmorvek.so: exports err@MORVEK_1.0 and nothing
 * else, and hands each formatted line to the test program, which defines
 * c_host_record() and exports it from the executable.
 *
 * It is as narrow as a host's err may be: it formats only %s, %d, %u, %c
 * and %02x, by itself rather than through printf, and it takes level 32
 * only for the four lines a host's operator alarms may hang on. Anything
 * else reaches the test as a line of level -1 holding the format, so an
 * unexpected conversion or level shows as a line nobody expected. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

void c_host_record(int level, const char *line);

static const char *const notable[] = {
    "DUVAD> ColdStart() port %s opened, file handle %u",
    "DUVAD> OpenCom() exited with error",
    "DUVAD> ReOpenCom() exited 2",
    "DUVAD> ReadIntFile() illegal line %u in '%s'",
};

static int is_notable(const char *fmt)
{
    for (size_t i = 0; i < sizeof notable / sizeof notable[0]; ++i)
        if (strcmp(fmt, notable[i]) == 0)
            return 1;
    return 0;
}

void err(int level, const char *fmt, ...)
{
    char line[1024];
    size_t n = 0;
    int known = (level == 8) || (level == 32 && is_notable(fmt));
    va_list args;
    va_start(args, fmt);
    for (const char *p = fmt; known && *p != '\0'; ++p) {
        char piece[32];
        const char *text = piece;
        if (*p != '%') {
            piece[0] = *p;
            piece[1] = '\0';
        } else if (p[1] == 's') {
            text = va_arg(args, const char *);
            p += 1;
        } else if (p[1] == 'd') {
            snprintf(piece, sizeof piece, "%d", va_arg(args, int));
            p += 1;
        } else if (p[1] == 'u') {
            snprintf(piece, sizeof piece, "%u", va_arg(args, unsigned));
            p += 1;
        } else if (p[1] == 'c') {
            piece[0] = (char)va_arg(args, int);
            piece[1] = '\0';
            p += 1;
        } else if (strncmp(p + 1, "02x", 3) == 0) {
            snprintf(piece, sizeof piece, "%02x", va_arg(args, unsigned));
            p += 3;
        } else {
            known = 0;
            break;
        }
        size_t length = strlen(text);
        if (length > sizeof line - 1 - n)
            length = sizeof line - 1 - n;
        memcpy(line + n, text, length);
        n += length;
    }
    va_end(args);
    line[n] = '\0';
    if (known)
        c_host_record(level, line);
    else
        c_host_record(-1, fmt);
}
