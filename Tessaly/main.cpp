// Process entry: hands the arguments to the application framework.
#include "platform/appkit/Application.h"

int main(int argc, char** argv) { return platform::appkit::NSApplicationMain(argc, argv); }
