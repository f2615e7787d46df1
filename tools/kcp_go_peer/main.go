// A KCP peer built on Debian's Go port of KCP, for interoperability tests: it echoes
// every message it receives back to its sender.
//
// Usage: kcp_go_peer CONV MTU SNDWND RCVWND INTERVAL
//        kcp_go_peer udp-server [PORT]   (udpserver.go)
//        kcp_go_peer udp-client HOST PORT SESSION BYTES   (udp_client.go)
//        kcp_go_peer udp-bench-client PORT SESSIONS BYTES IDLE_MS   (udpbenchclient.go)
//        kcp_go_peer load-client kcp|tcp PORT SESSIONS PERIOD_MS   (loadclient.go)
//        kcp_go_peer sim-transfer LOSS_PCT KIB SEED   (simtransfer.go)
//
// Standard input and output carry frames: one type byte, a 32-bit little-endian length,
// then that many bytes. In: 'D' a datagram for the engine. Out: 'D' a datagram the
// engine sends. The engine runs on the Go port's own millisecond clock. End of input
// ends the program.
package main

import (
	"bufio"
	"encoding/binary"
	"fmt"
	"io"
	"os"
	"strconv"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

func arg(i int) int {
	v, err := strconv.Atoi(os.Args[i])
	if err != nil {
		fmt.Fprintln(os.Stderr, "kcp_go_peer: bad argument", os.Args[i])
		os.Exit(2)
	}
	return v
}

func main() {
	if len(os.Args) >= 2 && os.Args[1] == "udp-server" {
		udpServer(os.Args[2:])
		return
	}
	if len(os.Args) > 1 && os.Args[1] == "udp-client" {
		os.Exit(udpClient(os.Args[2:]))
	}
	if len(os.Args) >= 2 && os.Args[1] == "load-client" {
		os.Exit(loadClient(os.Args[2:]))
	}
	if len(os.Args) >= 2 && os.Args[1] == "sim-transfer" {
		os.Exit(simTransfer(os.Args[2:]))
	}
	if len(os.Args) >= 2 && os.Args[1] == "udp-bench-client" {
		benchClient(os.Args[2:])
		return
	}
	if len(os.Args) != 6 {
		fmt.Fprintln(os.Stderr, "usage: kcp_go_peer CONV MTU SNDWND RCVWND INTERVAL")
		os.Exit(2)
	}
	out := bufio.NewWriterSize(os.Stdout, 1<<16)
	head := make([]byte, 5)
	write := func(t byte, b []byte) {
		head[0] = t
		binary.LittleEndian.PutUint32(head[1:], uint32(len(b)))
		out.Write(head)
		out.Write(b)
	}
	k := kcp.NewKCP(uint32(arg(1)), func(buf []byte, size int) { write('D', buf[:size]) })
	k.SetMtu(arg(2))
	k.WndSize(arg(3), arg(4))
	k.NoDelay(0, arg(5), 0, 0)

	in := make(chan []byte, 4096)
	go func() {
		r := bufio.NewReaderSize(os.Stdin, 1<<16)
		h := make([]byte, 5)
		for {
			if _, err := io.ReadFull(r, h); err != nil {
				close(in)
				return
			}
			b := make([]byte, binary.LittleEndian.Uint32(h[1:]))
			if _, err := io.ReadFull(r, b); err != nil {
				close(in)
				return
			}
			if h[0] == 'D' {
				in <- b
			}
		}
	}()

	tick := time.NewTicker(time.Millisecond)
	defer tick.Stop()
	buf := make([]byte, 1<<20)
	for {
		select {
		case d, ok := <-in:
			if !ok {
				out.Flush()
				return
			}
			k.Input(d, true, false)
			for {
				n := k.Recv(buf)
				if n < 0 {
					break
				}
				k.Send(append([]byte(nil), buf[:n]...))
			}
		case <-tick.C:
			k.Update()
		}
		if err := out.Flush(); err != nil {
			return
		}
	}
}
