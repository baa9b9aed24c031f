// The preview page's stand-in for the native side: fixed answers (one device "Qova Tessel", no plug-ins, no
// applications) and events kept in the page, so node controls and meters run without an audio engine.
import { EventHub } from '$lib/bridge/eventHub';
import type { Transport } from '$lib/bridge/transport';

export const SIMULATED_DEVICE = { id: 'qova-tessel', name: 'Qova Tessel' };

export interface SimulatedTransport extends Transport {
	emit(event: string, payload: unknown): void;
}

export function simulatedAnswer(command: string): unknown {
	switch (command) {
		case 'list_input_devices':
			return [{ ...SIMULATED_DEVICE, kind: 'input' }];
		case 'list_output_devices':
			return [{ ...SIMULATED_DEVICE, kind: 'output' }];
		case 'device_info':
			return { sampleRate: 48000, channels: 2, sampleFormat: 'f32' };
		case 'get_device_volume':
			return 0.75;
		case 'scan_plugins':
			return [];
		case 'get_app_icons':
			return {};
		case 'is_pipeline_running':
			return false;
		case 'plugin:store|entries':
			return [];
	}
	if (command.startsWith('list_')) return [];
	return null;
}

export function simulatedTransport(platform: string | null): SimulatedTransport {
	const hub = new EventHub();
	return {
		kind: 'fake',
		invoke: async (command) => simulatedAnswer(command),
		listen: (event, handler) => hub.listen(event, handler),
		platform: () => platform,
		emit: (event, payload) => hub.emit({ event, payload })
	};
}
