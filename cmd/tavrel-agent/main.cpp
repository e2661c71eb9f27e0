// The agent build that lives in an install slot. This release does no work: it exits at once.
int main() { return 0; }
