# Turns the engine's stream vectors (tests/vectors/lite_streams.tsv: profile, tag, sample hex or
# "-", message hex, stream hex, note) into C++ data for the firmware: one byte pool, each sample
# stored once, and a row table of offsets into it. Only rows of the profiles listed in PROFILES
# (comma-separated; default: full, 16k and 8k) are taken. Rows whose message is longer than MAX_MESSAGE bytes do
# not fit the firmware's buffers; they are counted and left to the host.
#   cmake -DIN=<tsv> -DOUT=<inc> -DMAX_MESSAGE=<bytes> [-DPROFILES=8k] -P vectors_to_c.cmake
file(READ "${IN}" content)
string(REPLACE ";" "," content "${content}")
string(REPLACE "\n" ";" lines "${content}")

if(NOT PROFILES)
  set(PROFILES full 16k 8k)
endif()
string(REPLACE "," ";" PROFILES "${PROFILES}")

set(pool "")
set(pool_len 0)
set(rows "")
set(count 0)
set(skipped 0)

# add_bytes(HEX OFFSET_VAR): appends HEX to the pool, giving its offset.
macro(add_bytes hex offset_var)
  string(LENGTH "${hex}" _n)
  math(EXPR _n "${_n} / 2")
  set(${offset_var} ${pool_len})
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," _bytes "${hex}")
  string(APPEND pool "${_bytes}\n")
  math(EXPR pool_len "${pool_len} + ${_n}")
endmacro()

foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^profile\t")
    continue()
  endif()
  string(REPLACE "\t" ";" f "${line}")
  list(LENGTH f nf)
  if(NOT nf EQUAL 6)
    message(FATAL_ERROR "${IN}: a row without six fields")
  endif()
  list(GET f 0 profile)
  list(GET f 1 tag)
  list(GET f 2 sample)
  list(GET f 3 message)
  list(GET f 4 stream)
  list(GET f 5 note)
  list(FIND PROFILES "${profile}" wanted)
  if(wanted LESS 0)
    continue()
  endif()
  string(LENGTH "${message}" m_len)
  math(EXPR m_len "${m_len} / 2")
  if(m_len GREATER MAX_MESSAGE)
    math(EXPR skipped "${skipped} + 1")
    continue()
  endif()
  if(profile STREQUAL "full")
    set(p 0)
  elseif(profile STREQUAL "16k")
    set(p 1)
  elseif(profile STREQUAL "8k")
    set(p 2)
  else()
    message(FATAL_ERROR "${IN}: unknown profile ${profile}")
  endif()
  if(sample STREQUAL "-")
    set(s_off 0)
    set(s_len -1)
  else()
    string(MD5 key "${sample}")
    if(NOT DEFINED sample_${key})
      add_bytes("${sample}" sample_${key})
    endif()
    set(s_off ${sample_${key}})
    string(LENGTH "${sample}" s_len)
    math(EXPR s_len "${s_len} / 2")
  endif()
  add_bytes("${message}" m_off)
  add_bytes("${stream}" t_off)
  string(LENGTH "${stream}" t_len)
  math(EXPR t_len "${t_len} / 2")
  string(REPLACE "\"" "'" note "${note}")
  string(APPEND rows "    {${p}, ${tag}, ${s_off}, ${s_len}, ${m_off}, ${m_len}, ${t_off}, ${t_len}, \"${note}\"},\n")
  math(EXPR count "${count} + 1")
endforeach()

file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} by embedded/vectors_to_c.cmake: do not edit.\n"
  "constexpr uint8_t kPool[] = {\n${pool}};\n"
  "constexpr VectorRow kRows[] = {\n${rows}};\n"
  "constexpr uint32_t kRowCount = ${count};\n"
  "constexpr uint32_t kRowsTooLong = ${skipped};\n"
  "constexpr uint32_t kMaxMessage = ${MAX_MESSAGE};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
