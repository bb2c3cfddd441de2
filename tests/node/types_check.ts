// The Node.js package's declarations as a TypeScript host uses them (tsc --strict, no output).
import {
  Final, Partial, Stream, StreamOptions, Update, providePocketsphinx, setLogLevel, version,
} from '../../bindings/node';

setLogLevel('error');
providePocketsphinx();
const options: StreamOptions = {
  sampleRate: 16000,
  language: 'en',
  speculateAfter: null,
  maxWaitingSeconds: 5,
  vad: { useModel: true, threshold: 0.5, frameSize: 512 },
};
const stream = new Stream(options);
stream.on('final', (f: Final) => {
  const confidence: number | undefined = f.words[0]?.confidence;
  const line: string = `${f.segment} ${f.text} ${f.start}-${f.end} ${f.reason} ${f.decodedEnd}`;
  void confidence;
  void line;
});
stream.on('partial', (p: Partial) => p.results.length + p.time);
stream.on('error', (e) => e.code.length);
const update: Update = stream.feed(new Int16Array(1600));
const text: string | undefined = update.partial?.text;
const due: boolean = stream.feed(new Float32Array(1600)).finalDue || stream.poll().finalDue;
const waiting: number = stream.waiting;

async function main(): Promise<void> {
  await stream.load();
  await stream.finish({ shutdown: true });
  stream.close();
}
void main();
void text;
void due;
void waiting;
void version;
