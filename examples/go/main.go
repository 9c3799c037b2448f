// Protect a line as pwprotect does, or open one as pwunprotect does:
//
//	printf 'hunter2\n' | ./pwp-example > secret.hex
//	./pwp-example -d < secret.hex
//
// Exits 0 on success, 1 when input or output fails, 2 when the library
// refuses (one line on standard error).
package main

import (
	"bufio"
	"bytes"
	"errors"
	"fmt"
	"io"
	"os"
)

func main() { os.Exit(run(os.Args[1:])) }

func run(args []string) int {
	opening := len(args) == 1 && args[0] == "-d"
	if len(args) > 0 && !opening {
		fmt.Fprintln(os.Stderr, "usage: pwp-example [-d] < input")
		return 2
	}
	line, err := bufio.NewReader(os.Stdin).ReadBytes('\n')
	if err != nil && !errors.Is(err, io.EOF) {
		fmt.Fprintln(os.Stderr, "pwp-example: standard input:", err)
		return 1
	}
	defer Wipe(line)
	line = bytes.TrimSuffix(bytes.TrimSuffix(line, []byte("\n")), []byte("\r"))

	ctx, err := Open()
	if err != nil {
		fmt.Fprintln(os.Stderr, "pwp-example:", err)
		return 2
	}
	defer ctx.Close()
	var out []byte
	if opening {
		out, err = ctx.UnprotectText(string(line))
	} else {
		var hex string
		hex, err = ctx.ProtectText(line)
		out = []byte(hex)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "pwp-example:", err)
		return 2
	}
	defer Wipe(out)
	if _, err := os.Stdout.Write(out); err != nil {
		fmt.Fprintln(os.Stderr, "pwp-example: standard output:", err)
		return 1
	}
	return 0
}
