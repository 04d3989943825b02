# Warnings are errors everywhere; sanitizers are chosen by preset.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                    -Wconversion -Wsign-conversion -Wnull-dereference
                    -Wdouble-promotion -Wformat=2 -Werror)

set(QM_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address,undefined' or 'thread'")
if(QM_SANITIZE)
  add_compile_options(-fsanitize=${QM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QM_SANITIZE})
  # g++ warns that TSan cannot see Asio's atomic_thread_fence; Asio hands
  # handlers between threads under its own mutex, which TSan does see.
  if(QM_SANITIZE STREQUAL "thread")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Programs export none of their own symbols. The web engine and other desktop
# libraries carry their own copies of the standard library's inline code; an
# exported copy of ours would be bound in their place, and in the sanitizer
# builds our instrumented copy then checks the engine's objects, which are
# built without RTTI, and ends the process on them.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# On Linux the desktop module is linked from the same static libraries as the
# program, so all of them are position-independent.
if(NOT WIN32)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
