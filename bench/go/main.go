// The Go peer of the benchmark: Go's image/jpeg, timed call by call.
//
// Serve mode (default) reads commands on standard input, one per line, and
// answers each with one line, so the benchmark can interleave Go's runs with
// the other codecs' in the same order it uses for them:
//
//	load ID PATH              keep a JPEG file's bytes in memory
//	loadraw ID PATH W H C     keep raw interleaved samples (C = 1 or 3)
//	decode ID [rgba]          time one jpeg.Decode (and a conversion to RGBA)
//	encode ID QUALITY [OUT]   time one jpeg.Encode; OUT keeps the result
//	clock cpu|wall            time with the process's CPU time (user and
//	                          system, all threads: the garbage collector's
//	                          work counts) or with wall-clock time
//	quit
//
// Answers: "ok NANOSECONDS BYTES" or "err MESSAGE".
//
// Memory mode ("-mem PATH [rgba]") decodes one file once in a fresh process
// and prints the growth of the resident set's high-water mark in bytes.
package main

import (
	"bufio"
	"bytes"
	"fmt"
	"image"
	"image/draw"
	"image/jpeg"
	"os"
	"runtime"
	"strconv"
	"strings"
	"syscall"
	"time"
)

var jpegs = map[string][]byte{}
var cpuClock = false

// now returns nanoseconds on the chosen clock.
func now() int64 {
	if cpuClock {
		var ru syscall.Rusage
		syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
		return ru.Utime.Nano() + ru.Stime.Nano()
	}
	return time.Now().UnixNano()
}
var raws = map[string]image.Image{}

func loadRaw(path string, w, h, c int) (image.Image, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	if len(data) != w*h*c {
		return nil, fmt.Errorf("size %d, expected %d", len(data), w*h*c)
	}
	r := image.Rect(0, 0, w, h)
	if c == 1 {
		g := image.NewGray(r)
		copy(g.Pix, data)
		return g, nil
	}
	// RGBA is the encoder's fast path for colour input.
	img := image.NewRGBA(r)
	for i, j := 0, 0; i < len(data); i, j = i+3, j+4 {
		img.Pix[j], img.Pix[j+1], img.Pix[j+2], img.Pix[j+3] = data[i], data[i+1], data[i+2], 255
	}
	return img, nil
}

func toRGBA(img image.Image) *image.RGBA {
	out := image.NewRGBA(img.Bounds())
	draw.Draw(out, out.Bounds(), img, img.Bounds().Min, draw.Src)
	return out
}

func handle(fields []string) string {
	switch fields[0] {
	case "load":
		data, err := os.ReadFile(fields[2])
		if err != nil {
			return "err " + err.Error()
		}
		jpegs[fields[1]] = data
		return "ok 0 0"
	case "loadraw":
		w, _ := strconv.Atoi(fields[3])
		h, _ := strconv.Atoi(fields[4])
		c, _ := strconv.Atoi(fields[5])
		img, err := loadRaw(fields[2], w, h, c)
		if err != nil {
			return "err " + err.Error()
		}
		raws[fields[1]] = img
		return "ok 0 0"
	case "clock":
		cpuClock = len(fields) > 1 && fields[1] == "cpu"
		return "ok 0 0"
	case "decode":
		data, found := jpegs[fields[1]]
		if !found {
			return "err unknown id"
		}
		rgba := len(fields) > 2 && fields[2] == "rgba"
		runtime.GC()
		start := now()
		img, err := jpeg.Decode(bytes.NewReader(data))
		if err == nil && rgba {
			img = toRGBA(img)
		}
		elapsed := now() - start
		if err != nil {
			return "err " + err.Error()
		}
		b := img.Bounds()
		return fmt.Sprintf("ok %d %d", elapsed, b.Dx()*b.Dy())
	case "encode":
		img, found := raws[fields[1]]
		if !found {
			return "err unknown id"
		}
		q, _ := strconv.Atoi(fields[2])
		var buf bytes.Buffer
		buf.Grow(img.Bounds().Dx() * img.Bounds().Dy())
		runtime.GC()
		start := now()
		err := jpeg.Encode(&buf, img, &jpeg.Options{Quality: q})
		elapsed := now() - start
		if err != nil {
			return "err " + err.Error()
		}
		if len(fields) > 3 {
			if err := os.WriteFile(fields[3], buf.Bytes(), 0o644); err != nil {
				return "err " + err.Error()
			}
		}
		return fmt.Sprintf("ok %d %d", elapsed, buf.Len())
	}
	return "err unknown command"
}

func serve() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	for in.Scan() {
		fields := strings.Fields(in.Text())
		if len(fields) == 0 {
			continue
		}
		if fields[0] == "quit" {
			break
		}
		fmt.Fprintln(out, handle(fields))
		out.Flush()
	}
}

// Resident-set figures of this process, in bytes.
func residentBytes(field string) int64 {
	data, err := os.ReadFile("/proc/self/status")
	if err != nil {
		return -1
	}
	for _, line := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(line, field+":") {
			f := strings.Fields(line[len(field)+1:])
			kb, _ := strconv.ParseInt(f[0], 10, 64)
			return kb * 1024
		}
	}
	return -1
}

func memory(path string, rgba bool) {
	data, err := os.ReadFile(path)
	if err != nil {
		fmt.Println("err", err)
		os.Exit(1)
	}
	runtime.GC()
	// Writing 5 resets the high-water mark to the current resident set.
	os.WriteFile("/proc/self/clear_refs", []byte("5"), 0)
	base := residentBytes("VmRSS")
	img, err := jpeg.Decode(bytes.NewReader(data))
	if err == nil && rgba {
		img = toRGBA(img)
	}
	if err != nil {
		fmt.Println("err", err)
		os.Exit(1)
	}
	fmt.Println("ok", residentBytes("VmHWM")-base, img.Bounds().Dx())
}

func main() {
	if len(os.Args) > 2 && os.Args[1] == "-mem" {
		memory(os.Args[2], len(os.Args) > 3 && os.Args[3] == "rgba")
		return
	}
	serve()
}
