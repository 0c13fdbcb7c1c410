/* The smallest dynamically linked C program: the start-up floor of a process
   that maps only the C runtime. */
int main(void) {
  return 0;
}
