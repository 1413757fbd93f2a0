// Entry routine; written with the start-up code.
int main() { return 0; }
