/* The floor of a process start: an empty C program, beside movara-cli --version. */
int main(void) { return 0; }
