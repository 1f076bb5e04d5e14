# The layer's Windows files, named from the layer's folder.
target_sources(textio PRIVATE windows/handles.cpp windows/files.cpp windows/names.cpp windows/process.cpp
                              windows/replace.cpp windows/signals.cpp windows/terminal.cpp windows/unicode.cpp
                              windows/whole_files.cpp)
# Windows 10's calls, from version 1607 on as mingw-w64 counts them
# (FileRenameInfoEx and its POSIX semantics among them); Winsock for the
# caller's socket.
target_compile_definitions(textio PUBLIC _WIN32_WINNT=0x0A000007 WINVER=0x0A00)
target_link_libraries(textio PUBLIC ws2_32)
