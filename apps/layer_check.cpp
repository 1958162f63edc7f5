// Links one layer's library whole against only the layers below it; it has nothing to run.
int main() { return 0; }
