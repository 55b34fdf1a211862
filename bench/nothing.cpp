// A program that does nothing: what starting and ending a program costs,
// built and linked as the programs are, against which the shortest text is
// timed.
int main()
{
    return 0;
}
