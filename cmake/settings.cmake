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
