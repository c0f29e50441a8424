// Does nothing but exit: the floor for starting any program here.
int main() {
    return 0;
}
