// The twit filter's entry point; the program itself lives in the brkapp library.
#include "app/app.h"

int main(int argc, char** argv) { return app::Main(argc, argv); }
