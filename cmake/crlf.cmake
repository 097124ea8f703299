# cmake -DIN=FILE -DOUT=FILE -P cmake/crlf.cmake: a copy of FILE whose lines
# end in CR LF, as Notepad before Windows 10 and cmd's scripts want them.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
