# Twin of strbuild.tarvo: 3000 appends of a 100-byte piece by repeated set,
# to 300 000 bytes, inside a procedure.
proc main {} {
    set piece 0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789
    set s {}
    set i 0
    while {$i < 3000} {
        set s $s$piece
        set i [expr {$i + 1}]
    }
    puts $s
}
main
