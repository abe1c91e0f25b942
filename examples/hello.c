/* Prints one line and exits with 1 when puts fails. */
#define GREETING "hello"
int main(void) { return puts(GREETING) < 0; }
