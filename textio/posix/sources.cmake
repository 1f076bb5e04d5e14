# The layer's POSIX files (Linux, on every architecture the door is built
# for), named from the layer's folder.
target_sources(textio PRIVATE posix/handles.cpp posix/files.cpp posix/paths.cpp posix/process.cpp posix/replace.cpp
                              posix/signals.cpp posix/whole_files.cpp posix/terminal.cpp)
