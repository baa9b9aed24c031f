// Whether the application sidebar is collapsed ("tesselSidebarCollapsed" in local storage: "true" or "false";
// anything but "true" is expanded).

const KEY = 'tesselSidebarCollapsed';

class SidebarState {
	collapsed = $state(false);

	load(): void {
		try {
			this.collapsed = localStorage.getItem(KEY) === 'true';
		} catch {
			this.collapsed = false;
		}
	}

	toggle(): void {
		this.collapsed = !this.collapsed;
		try {
			localStorage.setItem(KEY, String(this.collapsed));
		} catch {
			// storage unavailable: the state lasts for this session
		}
	}
}

export const sidebarState = new SidebarState();
