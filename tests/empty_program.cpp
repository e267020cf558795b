// The floor of a stub's size: the run-time library's start-up and the resources, nothing else.
int main() { return 0; }
