# Draws the benchmarks' CSV files as PNG pictures:
#   gnuplot -e "dir='bench/results'" bench/plots.gnuplot
# roundtrip.png from roundtrip_4p_x0.csv (ratio_bench --csv), capacity.png
# from capacity.csv (capacity_bench --csv), both in `dir`.
if (!exists("dir")) dir = "bench/results"
set datafile separator ","
set terminal pngcairo size 900,560 font "sans,11"
set grid
set key top right

set output dir."/roundtrip.png"
set title "Tic round trip, 4 players, server and floor in alternating blocks"
set xlabel "round trip (µs): last client's send of a tic to each client's receipt"
set ylabel "share of receipts per bin"
set logscale y
plot dir."/roundtrip_4p_x0.csv" using 1:($2 > 0 ? $2 : NaN) skip 1 with linespoints pt 7 ps 0.5 title "server", \
     ""                         using 1:($3 > 0 ? $3 : NaN) skip 1 with linespoints pt 5 ps 0.5 title "floor reflector"
unset logscale y

set output dir."/capacity.png"
set title "Games on one host, 4 clients each at 35 tics/s"
set xlabel "games at once"
set logscale x 2
set ylabel "tic delay p99 (ms, log scale)"
set logscale y
set y2label "peer CPU per game-second (ms)"
set ytics nomirror
set y2tics
set y2range [0:*]
set key top left
rows(p) = "< grep '^".p.",' ".dir."/capacity.csv"
plot rows("server") using 2:($5/1000) with linespoints pt 7 lw 2 title "server delay p99", \
     rows("floor")  using 2:($5/1000) with linespoints pt 5 lw 2 title "floor delay p99", \
     rows("server") using 2:12 axes x1y2 with linespoints pt 6 dt 2 title "server CPU", \
     rows("floor")  using 2:12 axes x1y2 with linespoints pt 4 dt 2 title "floor CPU"
