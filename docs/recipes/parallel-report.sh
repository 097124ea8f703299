# every PCX file below here, tagged, with a log line for each file
find . -iname '*.pcx' -type f -print0 |
  parallel -0 --tag --joblog vem.log 'vem {}; [ $? -eq 1 ]'
