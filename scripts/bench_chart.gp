# The chart of `make bench`: every ratio of BUILD/bench/ratios.dat (written
# by scripts/bench.sh) as a bar at its median with the range of its runs,
# and its aim as a red mark. Higher is better except where the label says
# "lower is better". Logarithmic scale: 0.5x and 2x are as far from 1.
#   gnuplot -e "dat='build/bench/ratios.dat'; png='build/bench/ratios.png'" scripts/bench_chart.gp
if (!exists("dat")) dat = 'build/bench/ratios.dat'
if (!exists("png")) png = 'build/bench/ratios.png'
set terminal pngcairo size 1500,900 font ",10"
set output png
set title "make bench: each figure against its reference from the same run (median, range of runs; red: aim)"
set logscale y 2
set yrange [0.02:64]
set ylabel "ratio"
set grid ytics
set key top right
set style fill solid 0.5 border -1
set boxwidth 0.6
set bmargin 24
set lmargin 22
set xtics rotate by 40 right noenhanced
set xrange [-0.7:*]
# label: column 1; median, low, high, aim, better: columns 2-6
name(l, b) = b < 0 ? l . " (lower is better)" : l
plot dat using 0:2:xtic(name(stringcolumn(1), column(6))) with boxes lc rgb "#4a7ab5" title "median", \
     dat using 0:2:3:4 with yerrorbars lc rgb "black" pt 0 title "range", \
     dat using 0:($5 > 0 ? $5 : 1/0) with points pt 11 ps 2.5 lc rgb "red" title "aim", \
     1 with lines dt 2 lc rgb "gray" notitle
