// The cheapest interpreter: starts and ends at once.
int main() { return 0; }
