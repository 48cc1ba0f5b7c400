// Command interop runs Go's standard image/jpeg as an independent decoder
// and encoder for Tessera's interoperability tests. It uses the standard
// library only and needs no network.
//
//	interop decode IN.jpg OUT.pnm   decode; write P5 (grey), P6 (colour)
//	                                or P7 with DEPTH 4 (CMYK as stored)
//	interop encode IN.pnm Q OUT.jpg encode a P5 or P6 file at quality Q
package main

import (
	"bufio"
	"bytes"
	"fmt"
	"image"
	"image/color"
	"image/jpeg"
	"io"
	"os"
	"strconv"
)

func main() {
	if len(os.Args) < 2 {
		usage()
	}
	var err error
	switch os.Args[1] {
	case "decode":
		if len(os.Args) != 4 {
			usage()
		}
		err = decode(os.Args[2], os.Args[3])
	case "encode":
		if len(os.Args) != 5 {
			usage()
		}
		err = encode(os.Args[2], os.Args[3], os.Args[4])
	default:
		usage()
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "interop:", err)
		os.Exit(1)
	}
}

func usage() {
	fmt.Fprintln(os.Stderr, "usage: interop decode IN.jpg OUT.pnm | interop encode IN.pnm QUALITY OUT.jpg")
	os.Exit(2)
}

func decode(in, out string) error {
	data, err := os.ReadFile(in)
	if err != nil {
		return err
	}
	img, err := jpeg.Decode(bytes.NewReader(data))
	if err != nil {
		return err
	}
	b := img.Bounds()
	w, h := b.Dx(), b.Dy()
	var buf bytes.Buffer
	switch m := img.(type) {
	case *image.Gray:
		fmt.Fprintf(&buf, "P5\n%d %d\n255\n", w, h)
		for y := 0; y < h; y++ {
			buf.Write(m.Pix[y*m.Stride : y*m.Stride+w])
		}
	case *image.CMYK:
		fmt.Fprintf(&buf, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n", w, h)
		for y := 0; y < h; y++ {
			buf.Write(m.Pix[y*m.Stride : y*m.Stride+4*w])
		}
	default:
		// YCbCr (any subsampling) and anything else through the colour model.
		fmt.Fprintf(&buf, "P6\n%d %d\n255\n", w, h)
		for y := b.Min.Y; y < b.Max.Y; y++ {
			for x := b.Min.X; x < b.Max.X; x++ {
				c := color.RGBAModel.Convert(img.At(x, y)).(color.RGBA)
				buf.Write([]byte{c.R, c.G, c.B})
			}
		}
	}
	return os.WriteFile(out, buf.Bytes(), 0o644)
}

// readPNM reads a binary P5 or P6 file with maxval 255.
func readPNM(path string) (image.Image, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	r := bufio.NewReader(f)
	var magic string
	var w, h, maxval int
	if _, err := fmt.Fscan(r, &magic, &w, &h, &maxval); err != nil {
		return nil, err
	}
	if _, err := r.ReadByte(); err != nil { // the single white space after maxval
		return nil, err
	}
	if maxval != 255 || w <= 0 || h <= 0 {
		return nil, fmt.Errorf("%s: unsupported header", path)
	}
	switch magic {
	case "P5":
		m := image.NewGray(image.Rect(0, 0, w, h))
		if _, err := io.ReadFull(r, m.Pix); err != nil {
			return nil, err
		}
		return m, nil
	case "P6":
		m := image.NewRGBA(image.Rect(0, 0, w, h))
		px := make([]byte, 3*w*h)
		if _, err := io.ReadFull(r, px); err != nil {
			return nil, err
		}
		for i := 0; i < w*h; i++ {
			m.Pix[4*i], m.Pix[4*i+1], m.Pix[4*i+2], m.Pix[4*i+3] = px[3*i], px[3*i+1], px[3*i+2], 255
		}
		return m, nil
	}
	return nil, fmt.Errorf("%s: not P5 or P6", path)
}

func encode(in, quality, out string) error {
	q, err := strconv.Atoi(quality)
	if err != nil {
		return err
	}
	img, err := readPNM(in)
	if err != nil {
		return err
	}
	var buf bytes.Buffer
	if err := jpeg.Encode(&buf, img, &jpeg.Options{Quality: q}); err != nil {
		return err
	}
	return os.WriteFile(out, buf.Bytes(), 0o644)
}
