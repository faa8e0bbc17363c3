/*
 * Hands the command line to chat_main and returns its result.
 */
#include "chat.h"

int main(int argc, char **argv) { return chat_main(argc, argv); }
